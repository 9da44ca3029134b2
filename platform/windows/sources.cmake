# The Windows backend's sources, for ktqiwin.exe (cross/) and for its tests
# on the host (tests/unit). KTQI_SOURCE_DIR is the source tree.
set(KTQI_WINDOWS_DIR ${KTQI_SOURCE_DIR}/platform/windows)
set(KTQI_WINDOWS_BACKEND_SOURCES
    ${KTQI_WINDOWS_DIR}/conctl.cpp
    ${KTQI_WINDOWS_DIR}/driver.cpp
    ${KTQI_WINDOWS_DIR}/filesync.cpp
    ${KTQI_WINDOWS_DIR}/heap.cpp
    ${KTQI_WINDOWS_DIR}/reboot.cpp
    ${KTQI_WINDOWS_DIR}/requests.cpp
    ${KTQI_WINDOWS_DIR}/service.cpp
    ${KTQI_WINDOWS_DIR}/waitkey.cpp)
# Both build it with the option keys folded to upper case, as Windows does.
set(KTQI_WINDOWS_DEFINITIONS KTQI_FOLD_OPTION_CASE=1)
