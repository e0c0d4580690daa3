# A Debian package of everything cmake --install puts in place: the module, its headers
# and CMake package, both programs, their man pages and the shell completion.
# Built with cpack -G DEB in a build tree (make deb); dpkg-shlibdeps works out the
# libraries it needs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zntransfer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZnTransfer developers <zntransfer@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "document conversion through a conversion service: module and tools")
set(CPACK_PACKAGE_DESCRIPTION
  "ZnTransfer is a module that a desktop application loads to convert documents through a
remote conversion service speaking HTTP API v5, with its headers and CMake package for
hosts, zntransfer, a command-line host, and zn-convd, a local conversion service that
converts every document in a bubblewrap sandbox.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# zn-convd runs every conversion in bubblewrap; office formats need LibreOffice, PDF
# results the fonts its layout falls back to, and https the system's CA certificates.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "ca-certificates, libreoffice-writer-nogui | libreoffice-writer, fonts-dejavu-core, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
  "libreoffice-calc-nogui | libreoffice-calc, libreoffice-impress-nogui | libreoffice-impress, qtbase5-dev")
set(CPACK_STRIP_FILES ON)
include(CPack)
