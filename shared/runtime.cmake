# The platform layer's build pieces: the libraries behind child processes,
# hubs, digests and archives, the outside addresses built in as defaults, and
# the worker archive that the programs carry.
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(tunewick_shared PUBLIC CURL::libcurl LibArchive::LibArchive OpenSSL::Crypto)

set(TUNEWICK_UV_INSTALLER_BASE "https://astral.sh" CACHE STRING "Site of the official uv installer script")
set(TUNEWICK_UV_INSTALLER_SHA256 "" CACHE STRING
    "SHA-256 of the uv installer script of the pinned uv version; without it the program never runs a downloaded installer")
set(TUNEWICK_ROCM_VLLM_INDEX "https://wheels.vllm.ai/rocm" CACHE STRING "Wheel index of the ROCm build of vLLM")
set_source_files_properties(runtime/uv.cpp PROPERTIES COMPILE_DEFINITIONS
  "TUNEWICK_UV_INSTALLER_BASE=\"${TUNEWICK_UV_INSTALLER_BASE}\";TUNEWICK_UV_INSTALLER_SHA256=\"${TUNEWICK_UV_INSTALLER_SHA256}\"")
set_source_files_properties(runtime/prepare.cpp PROPERTIES COMPILE_DEFINITIONS
  "TUNEWICK_ROCM_VLLM_INDEX=\"${TUNEWICK_ROCM_VLLM_INDEX}\"")

# The packer runs on the build machine. Its depfile names every packed file and
# every folder it walked, so adding, changing or removing a worker file packs
# the archive again; the embedding tool then compiles it in.
add_executable(tunewick_pack_worker pack_worker.cpp build_tool.cpp digest.cpp)
target_link_libraries(tunewick_pack_worker PRIVATE LibArchive::LibArchive OpenSSL::Crypto)

set(TUNEWICK_WORKER_ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/worker.tar.gz)
add_custom_command(
  OUTPUT ${TUNEWICK_WORKER_ARCHIVE} ${CMAKE_CURRENT_BINARY_DIR}/worker_archive.cpp
  COMMAND tunewick_pack_worker ${PROJECT_SOURCE_DIR}/worker
          --archive ${TUNEWICK_WORKER_ARCHIVE}
          --depfile ${CMAKE_CURRENT_BINARY_DIR}/worker_archive.d
  COMMAND tunewick_embed worker-archive ${TUNEWICK_WORKER_ARCHIVE}
          --source ${CMAKE_CURRENT_BINARY_DIR}/worker_archive.cpp
  DEPENDS tunewick_pack_worker tunewick_embed ${PROJECT_SOURCE_DIR}/worker/pyproject.toml
  DEPFILE ${CMAKE_CURRENT_BINARY_DIR}/worker_archive.d
  COMMENT "Packing the worker package"
  VERBATIM)
target_sources(tunewick_shared PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/worker_archive.cpp)
