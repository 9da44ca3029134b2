# 32-bit x86 Windows binaries with mingw-w64, in the cross sub-build
# (platform/windows/cross): one set of compiler flags for the Windows
# deliverable, the test machine's programs and its kernel driver. Each is
# linked statically, so that a program imports only the system's own DLLs
# and the driver only the kernel.
set(KTQI_MINGW_DDK /usr/share/mingw-w64/include/ddk)
set(KTQI_MINGW_FLAGS -Wall -Wextra -Werror -fmacro-prefix-map=${KTQI_SOURCE_DIR}/=
    ${KTQI_CORE_FLAGS} -fno-asynchronous-unwind-tables)

# bin/name.exe, a console program, from the sources.
function(ktqi_mingw_program name)
    add_executable(${name} ${ARGN})
    target_include_directories(${name} PRIVATE ${KTQI_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KTQI_MINGW_FLAGS})
    target_link_options(${name} PRIVATE -mconsole -static -static-libgcc -static-libstdc++)
endfunction()

# bin/name.sys, an NT kernel driver whose entry is DriverEntry, from the
# sources, freestanding, against the DDK headers.
function(ktqi_mingw_driver name)
    add_library(${name} SHARED ${ARGN})
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys")
    target_include_directories(${name} PRIVATE ${KTQI_SOURCE_DIR})
    target_include_directories(${name} SYSTEM PRIVATE ${KTQI_MINGW_DDK})
    target_compile_options(${name} PRIVATE ${KTQI_MINGW_FLAGS} -ffreestanding -fno-stack-protector)
    # The DDK header defines these two itself; the compiler's copies clash.
    target_compile_definitions(${name} PRIVATE
        __INTRINSIC_DEFINED_InterlockedBitTestAndSet
        __INTRINSIC_DEFINED_InterlockedBitTestAndReset)
    target_link_options(${name} PRIVATE -nostdlib -Wl,--subsystem,native
        -Wl,--image-base,0x10000 -Wl,--entry,_DriverEntry@8)
    target_link_libraries(${name} PRIVATE ntoskrnl hal gcc)
endfunction()
