# Adds each listed directory that carries a CMakeLists.txt. A macro, so that
# what a subdirectory sets in PARENT_SCOPE reaches the directory that lists it.
macro(ktqi_add_subdirs)
    foreach(ktqi_subdir ${ARGN})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${ktqi_subdir}/CMakeLists.txt)
            add_subdirectory(${ktqi_subdir})
        endif()
    endforeach()
endmacro()
