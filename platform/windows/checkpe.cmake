# Checks that EXE is a PE32 console program for i386 whose import table
# names only the system's own DLLs, so that it runs on a bare Windows.
cmake_policy(VERSION 3.25)
set(KTQI_SYSTEM_DLLS ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL USER32.DLL)

execute_process(COMMAND file -b ${EXE} OUTPUT_VARIABLE kind RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT kind MATCHES "^PE32 executable \\(console\\) Intel 80386")
    message(FATAL_ERROR "${EXE} is not a PE32 i386 console program: ${kind}")
endif()

execute_process(COMMAND i686-w64-mingw32-objdump -p ${EXE}
    OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump cannot read ${EXE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" entries "${headers}")
if(NOT entries)
    message(FATAL_ERROR "${EXE} has no import table")
endif()
foreach(entry ${entries})
    string(REGEX REPLACE "^DLL Name: " "" dll "${entry}")
    string(TOUPPER "${dll}" dll)
    if(NOT dll IN_LIST KTQI_SYSTEM_DLLS)
        message(FATAL_ERROR "${EXE} imports ${dll}, which is not a system DLL")
    endif()
    message(STATUS "imports ${dll}")
endforeach()
