# Installs the module, its public headers and a CMake package, so that a host project
# can find_package(ZnTransfer) and use the imported target ZnTransfer::zntransfer.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZnTransfer)

# The public headers include QtCore's, so whoever uses them needs QtCore as well.
target_link_libraries(zntransfer INTERFACE Qt5::Core)

install(TARGETS zntransfer EXPORT ZnTransferTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zntransfer
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT ZnTransferTargets
  NAMESPACE ZnTransfer::
  DESTINATION ${ZN_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/ZnTransferConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZnTransferConfig.cmake
  INSTALL_DESTINATION ${ZN_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ZnTransferConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ZnTransferConfig.cmake
  ${PROJECT_BINARY_DIR}/ZnTransferConfigVersion.cmake
  DESTINATION ${ZN_INSTALL_CMAKEDIR})
