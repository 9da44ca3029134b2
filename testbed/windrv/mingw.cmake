# The i686 mingw-w64 cross compiler (win32 thread model) for the Windows
# side of the test machine.
find_program(KTQI_MINGW_CXX NAMES i686-w64-mingw32-g++-win32 i686-w64-mingw32-g++)
set(KTQI_MINGW_DDK /usr/share/mingw-w64/include/ddk)
set(KTQI_MINGW_FLAGS -std=c++17 -O2 -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables)

# A console program linked statically, so that it imports only system DLLs.
function(ktqi_mingw_program name)
    set(sources)
    foreach(source ${ARGN})
        list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endforeach()
    set(program ${CMAKE_BINARY_DIR}/bin/${name}.exe)
    file(GLOB headers ${CMAKE_SOURCE_DIR}/testbed/windrv/*.h ${CMAKE_SOURCE_DIR}/testbed/firmware/*.h)
    add_custom_command(OUTPUT ${program}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
        COMMAND ${KTQI_MINGW_CXX} ${KTQI_MINGW_FLAGS} -static -static-libgcc -static-libstdc++
            ${sources} -o ${program}
        DEPENDS ${sources} ${headers}
        COMMENT "Linking ${name}.exe")
    add_custom_target(${name} ALL DEPENDS ${program})
endfunction()
