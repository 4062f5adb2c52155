# What `make install` and `make package` put in place. `make install` installs the component
# `korvalin`: the binary, the example configuration and the systemd user unit. The Debian
# package (CPack) holds every component, which adds the system unit (`system_unit`).
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME korvalin)
# Installing needs the binary only, not the tests and benchmarks of `all`; `make install` and
# `make package` build it first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS korvalin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/config/default.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/korvalin RENAME korvalin.example.yaml)

# A unit names the binary by its installed path, which is known only when installing
# (`cmake --install --prefix` may differ from the configured prefix); so it is written then.
function(korvalin_unit kind destination component)
  set(generated ${CMAKE_BINARY_DIR}/packaging/${kind}/korvalin.service)
  install(CODE "
    set(KORVALIN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(KORVALIN_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/systemd/korvalin.${kind}.service.in\" \"${generated}\" @ONLY)"
    COMPONENT ${component})
  install(FILES ${generated} DESTINATION ${destination} COMPONENT ${component})
endfunction()
korvalin_unit(user lib/systemd/user korvalin)
korvalin_unit(system lib/systemd/system system_unit)

# The Debian package: every component in one package, installed under /usr; its dependencies
# come from the shared libraries the binary actually links (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvalin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local preprocessing proxy for LLM traffic")
set(CPACK_PACKAGE_CONTACT "korvalin developers <korvalin@localhost>")
# The install step sees the final prefix (/usr), not the staging folder, so the units name
# /usr/bin/korvalin.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
