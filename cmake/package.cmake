# Install rules and the Debian package: ktqilnx and ktqiprobe for the real
# machine (sbin: they need root and touch the firmware), the test-machine
# tools for rehearsing on any Linux computer (bin), and the man pages.
# rehearse finds vpc and mkrom beside itself and ktqilnx in ../sbin.
include(GNUInstallDirs)

if(KTQI_HOST_ONLY OR NOT TARGET ktqilnx)
    return()
endif()

install(TARGETS ktqilnx ktqiprobe RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS vpc mkrom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/rehearse DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(page ktqilnx.1 rehearse.1 vpc.1 mkrom.1 ktqiprobe.8 machine.conf.5)
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/exit-codes.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ktqi)
set(CPACK_PACKAGE_VERSION 1.25)
set(CPACK_PACKAGE_CONTACT "ktqi developers <ktqi@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "BIOS flash update utility, with a test machine to rehearse updates on")
set(CPACK_PACKAGE_DESCRIPTION
    "ktqilnx saves, checks and rewrites the BIOS flash through the flash interface the running firmware publishes; ktqiprobe captures a machine's flash layout. rehearse, vpc and mkrom run the real ktqilnx on a test machine and report what an update would do to each flash block.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
