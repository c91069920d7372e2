# Installing and packaging: `cmake --install` puts the four programs in bin/, and `cpack` (run in the
# build tree) makes a Debian package of them, its library dependencies worked out by dpkg-shlibdeps.
include(GNUInstallDirs)

foreach(program brindlex brindlex-rcs brindlex-google-login brindlex-phone-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brindlex")
set(CPACK_PACKAGE_CONTACT "Brindlex developers <dev@brindlex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMS and RCS from the desktop through the user's Android phone")
set(CPACK_PACKAGE_DESCRIPTION
    "brindlex-rcs bridges a desktop app to the phone's messages over a JSON line protocol; brindlex is its \
command-line client for people and scripts; \
brindlex-google-login captures the Google account sign-in; brindlex-phone-sim simulates the service and \
the phone for tests and app development.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
