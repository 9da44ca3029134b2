# The shared core and what each deliverable builds it with. Included by the
# main tree and by the Windows sub-build; KTQI_SOURCE_DIR is the source tree.
# The core is written freestanding: no exceptions, no RTTI, no heap but the
# hardware access operations.
set(KTQI_CORE_SOURCES
    ${KTQI_SOURCE_DIR}/engine/filewords.cpp
    ${KTQI_SOURCE_DIR}/engine/flashpass.cpp
    ${KTQI_SOURCE_DIR}/engine/flashsave.cpp
    ${KTQI_SOURCE_DIR}/engine/flows.cpp
    ${KTQI_SOURCE_DIR}/engine/imagebuf.cpp
    ${KTQI_SOURCE_DIR}/engine/layoutcheck.cpp
    ${KTQI_SOURCE_DIR}/engine/noncrit.cpp
    ${KTQI_SOURCE_DIR}/engine/romcheck.cpp
    ${KTQI_SOURCE_DIR}/engine/romread.cpp
    ${KTQI_SOURCE_DIR}/flash/biosinfo.cpp
    ${KTQI_SOURCE_DIR}/flash/flashifc.cpp
    ${KTQI_SOURCE_DIR}/flash/flashtables.cpp
    ${KTQI_SOURCE_DIR}/flash/services.cpp
    ${KTQI_SOURCE_DIR}/frontend/console.cpp
    ${KTQI_SOURCE_DIR}/frontend/exitrun.cpp
    ${KTQI_SOURCE_DIR}/frontend/mainseq.cpp
    ${KTQI_SOURCE_DIR}/frontend/runconfig.cpp)
set(KTQI_CORE_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# The version and usage suffix a deliverable shows: lnx (ktqilnx, and every
# host program that behaves as it), efi or win.
function(ktqi_core_version target deliverable)
    if(deliverable STREQUAL "lnx")
        set(version 1.25)
    elseif(deliverable STREQUAL "efi" OR deliverable STREQUAL "win")
        set(version 1.26)
    else()
        message(FATAL_ERROR "ktqi_core_version: no deliverable '${deliverable}'")
    endif()
    target_compile_definitions(${target} PRIVATE
        KTQI_VERSION="${version}" KTQI_SUFFIX="${deliverable}")
endfunction()

# The core's sources in target, built as deliverable's. The flags stay with
# the caller: some targets compile other code beside it.
function(ktqi_add_core target deliverable)
    target_sources(${target} PRIVATE ${KTQI_CORE_SOURCES})
    ktqi_core_version(${target} ${deliverable})
endfunction()
