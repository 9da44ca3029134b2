# Install rules, which debian/rules splits into two packages: ktqi, the
# programs for the real machine (ktqilnx and ktqiprobe in sbin: they need
# root and touch the firmware; the EFI and Windows programs in lib/ktqi),
# and ktqi-testbed, the test machine for rehearsing on any Linux computer
# (vpc, mkrom and rehearse in bin; efirun and winrun in lib/ktqi with the
# files they find beside themselves). rehearse finds vpc and mkrom beside
# itself and ktqilnx in ../sbin.
include(GNUInstallDirs)

if(KTQI_HOST_ONLY OR NOT TARGET ktqilnx)
    return()
endif()

set(KTQI_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/ktqi)
install(TARGETS ktqilnx ktqiprobe RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS vpc mkrom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/rehearse DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS winrun efisandbox RUNTIME DESTINATION ${KTQI_LIB_DIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/efirun DESTINATION ${KTQI_LIB_DIR})
install(FILES
    ${CMAKE_BINARY_DIR}/bin/efirun_exchange.py
    ${CMAKE_BINARY_DIR}/bin/efirun_image.py
    ${CMAKE_BINARY_DIR}/bin/efirun_kept.py
    ${CMAKE_BINARY_DIR}/bin/efirun_qemu.py
    ${CMAKE_BINARY_DIR}/bin/efirun_runs.py
    ${CMAKE_BINARY_DIR}/bin/machinedir.py
    ${CMAKE_BINARY_DIR}/bin/workdir.py
    ${CMAKE_BINARY_DIR}/bin/ktqiefi.efi
    ${CMAKE_BINARY_DIR}/bin/ktqifw.efi
    ${CMAKE_BINARY_DIR}/bin/ktqifwctl.efi
    ${CMAKE_BINARY_DIR}/bin/ktqiwin.exe
    ${CMAKE_BINARY_DIR}/bin/vrxfldrv.sys
    ${CMAKE_BINARY_DIR}/bin/winlaunch.exe
    DESTINATION ${KTQI_LIB_DIR})
foreach(page ${KTQI_MAN_PAGES})
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/exit-codes.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ktqi)
foreach(tool rehearse mkrom vpc efirun winrun)
    install(FILES ${CMAKE_SOURCE_DIR}/scripts/completion/${tool}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()
