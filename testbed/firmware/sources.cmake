# The firmware model's sources, freestanding, for every build that compiles
# them in: the host library (CMakeLists.txt here), the EFI test driver and
# the Windows test driver of the cross sub-build. KTQI_SOURCE_DIR is the
# source tree.
set(KTQI_FIRMWARE_SOURCES
    ${KTQI_SOURCE_DIR}/testbed/firmware/fwmodel.cpp
    ${KTQI_SOURCE_DIR}/testbed/firmware/machine.cpp
    ${KTQI_SOURCE_DIR}/testbed/firmware/fwtext.cpp)
