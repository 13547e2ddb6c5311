# Tests of the platform layer: child processes, hardware, hubs, uv and the
# managed environments, with the stand-ins in fixtures/.
target_sources(shared_tests PRIVATE
  archive_test.cpp
  command_test.cpp
  fetch_test.cpp
  hardware_test.cpp
  prepare_test.cpp
  environment_test.cpp
  uv_test.cpp
)
target_link_libraries(shared_tests PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)

# A tiny worker package packed like the real one, for setups through the fake uv.
set(FIXTURE_ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fixture_worker.tar.gz)
add_custom_command(
  OUTPUT ${FIXTURE_ARCHIVE} ${FIXTURE_ARCHIVE}.sha256
  COMMAND tunewick_pack_worker ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/worker
          --archive ${FIXTURE_ARCHIVE} --digest ${FIXTURE_ARCHIVE}.sha256
          --depfile ${CMAKE_CURRENT_BINARY_DIR}/fixture_worker.d
  DEPENDS tunewick_pack_worker
  DEPFILE ${CMAKE_CURRENT_BINARY_DIR}/fixture_worker.d
  VERBATIM)
add_custom_target(fixture_worker_archive DEPENDS ${FIXTURE_ARCHIVE})

# A separate program that prepares environments, so that two setups can run
# at once as two processes.
add_executable(runtime_probe runtime_probe.cpp)
target_link_libraries(runtime_probe PRIVATE tunewick_shared)
add_dependencies(shared_tests runtime_probe fixture_worker_archive)

target_compile_definitions(shared_tests PRIVATE
  TEST_PYTHON="${TUNEWICK_TEST_PYTHON}"
  FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
  FIXTURE_ARCHIVE="${FIXTURE_ARCHIVE}"
  WORKER_ARCHIVE="${TUNEWICK_WORKER_ARCHIVE}"
  RUNTIME_PROBE="$<TARGET_FILE:runtime_probe>"
  PACK_TOOL="$<TARGET_FILE:tunewick_pack_worker>"
)
