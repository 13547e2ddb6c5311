# The component catalogue, compiled into the programs by the worker packer's
# embed mode; the worker package carries the same file as data/addons.json.
set(TUNEWICK_CATALOGUE ${PROJECT_SOURCE_DIR}/data/addons.json)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/addons_catalogue.cpp
  COMMAND tunewick_pack_worker --embed ${TUNEWICK_CATALOGUE}
          --source ${CMAKE_CURRENT_BINARY_DIR}/addons_catalogue.cpp
          --function tunewick::addons::catalogue_text
  DEPENDS tunewick_pack_worker ${TUNEWICK_CATALOGUE}
  COMMENT "Compiling in the component catalogue"
  VERBATIM)
target_sources(tunewick_shared PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/addons_catalogue.cpp)
