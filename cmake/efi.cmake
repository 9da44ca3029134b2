# 32-bit x86 EFI images with gnu-efi: one set of compiler flags and one link
# recipe (gnu-efi's start code and linker script, then objcopy to PE32) for
# the EFI deliverable and the EFI test machine.
set(KTQI_EFI_LIB_DIR /usr/lib32)
set(KTQI_EFI_INCLUDE_DIR /usr/include/efi)
set(KTQI_EFI_FLAGS
    -m32 -malign-double -mno-mmx -mno-sse -march=i686 -fpic -fshort-wchar
    -ffreestanding -fno-stack-protector -fno-stack-check -fno-strict-aliasing
    -fno-asynchronous-unwind-tables -fcf-protection=none -mno-red-zone
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -nostdinc++)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -print-libgcc-file-name
    OUTPUT_VARIABLE KTQI_EFI_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

# Builds bin/name.efi from the sources, in the target name; the objects are
# the object library name_objects, for the caller's own options.
# subsystem: efi-app-ia32 (an application) or efi-bsdrv-ia32 (a boot-service
# driver).
function(ktqi_efi_image name subsystem)
    add_library(${name}_objects OBJECT ${ARGN})
    target_include_directories(${name}_objects PRIVATE ${CMAKE_SOURCE_DIR})
    target_include_directories(${name}_objects SYSTEM PRIVATE
        ${KTQI_EFI_INCLUDE_DIR} ${KTQI_EFI_INCLUDE_DIR}/ia32)
    target_compile_options(${name}_objects PRIVATE ${KTQI_EFI_FLAGS})
    set(so ${CMAKE_CURRENT_BINARY_DIR}/${name}.so)
    set(image ${CMAKE_BINARY_DIR}/bin/${name}.efi)
    add_custom_command(OUTPUT ${image}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
        COMMAND ld -m elf_i386 -shared -Bsymbolic --no-undefined -nostdlib
            -T ${KTQI_EFI_LIB_DIR}/elf_ia32_efi.lds
            ${KTQI_EFI_LIB_DIR}/crt0-efi-ia32.o
            $<TARGET_OBJECTS:${name}_objects>
            -L${KTQI_EFI_LIB_DIR} -lefi -lgnuefi ${KTQI_EFI_LIBGCC}
            -o ${so}
        COMMAND objcopy -j .text -j .sdata -j .data -j .dynamic -j .dynsym
            -j .rel -j .rel.* -j .reloc --target ${subsystem} ${so} ${image}
        DEPENDS ${name}_objects $<TARGET_OBJECTS:${name}_objects>
        COMMAND_EXPAND_LISTS
        COMMENT "Linking the EFI image ${name}.efi")
    add_custom_target(${name} ALL DEPENDS ${image})
endfunction()
