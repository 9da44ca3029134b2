# Every C++ source under tests/ is named in the source list of a test
# program, in every build, also where the program itself is not built: the
# configure step refuses a file that no list names, as it would never build.

# ktqi_test_sources(var files...): var becomes the files as absolute paths,
# each noted as listed.
function(ktqi_test_sources var)
    set(paths)
    foreach(file ${ARGN})
        get_filename_component(path ${file} ABSOLUTE)
        list(APPEND paths ${path})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY KTQI_LISTED_TEST_SOURCES ${paths})
    set(${var} ${paths} PARENT_SCOPE)
endfunction()

# Refuses a C or C++ source under dir that no ktqi_test_sources call named.
function(ktqi_refuse_unlisted_test_sources dir)
    file(GLOB_RECURSE present ${dir}/*.c ${dir}/*.cc ${dir}/*.cpp)
    get_property(listed GLOBAL PROPERTY KTQI_LISTED_TEST_SOURCES)
    foreach(file ${present})
        if(NOT file IN_LIST listed)
            file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${file})
            message(FATAL_ERROR "${name} is in no source list of a test program under tests/")
        endif()
    endforeach()
endfunction()
