# Tests of downloads, folder selection, model inspection and the release
# check, with a second program that holds the models folder's locks.
target_sources(shared_tests PRIVATE
  fetch_download_test.cpp
  fetch_folder_test.cpp
  fetch_select_test.cpp
  models_test.cpp
  update_test.cpp
)
add_executable(lease_holder lease_holder.cpp)
target_link_libraries(lease_holder PRIVATE tunewick_shared)
add_dependencies(shared_tests lease_holder)
target_compile_definitions(shared_tests PRIVATE LEASE_HOLDER="$<TARGET_FILE:lease_holder>")
