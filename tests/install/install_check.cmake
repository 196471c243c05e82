# Installs the build into a throw-away prefix and runs the installed `vorn`
# there, with a home of its own. Run with -DBUILD_DIR=... -DPREFIX=... -P.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_VARIABLE install_out ERROR_VARIABLE install_out)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${install_out}")
endif()
if(NOT EXISTS "${PREFIX}/bin/vorn")
  message(FATAL_ERROR "cmake --install put no vorn in ${PREFIX}/bin: ${install_out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "HOME=${PREFIX}" "QUORVANE_HOME=${PREFIX}/home"
                        "XDG_CONFIG_HOME=${PREFIX}/config" "${PREFIX}/bin/vorn" version
                RESULT_VARIABLE ran OUTPUT_VARIABLE version ERROR_VARIABLE version_err)
if(NOT ran EQUAL 0 OR NOT version MATCHES "^[0-9A-Za-z.+-]+\n$")
  message(FATAL_ERROR "the installed vorn did not run: ${ran} ${version}${version_err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
