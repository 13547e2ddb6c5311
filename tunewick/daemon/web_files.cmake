# The studio page compiled into the program. web/studio/build.mjs writes the
# served files into the build tree (joining app.js with esbuild) and the C++
# table of their bytes; npm ci brings the page's build and test packages
# (esbuild, the notation library, playwright-core) as package-lock.json pins.
find_program(TUNEWICK_NODE node REQUIRED)
find_program(TUNEWICK_NPM npm REQUIRED)

set(TUNEWICK_WEB ${PROJECT_SOURCE_DIR}/web)
set(TUNEWICK_PAGE_DIR ${PROJECT_BINARY_DIR}/web/studio)
set(TUNEWICK_PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp)
set(TUNEWICK_NPM_STAMP ${TUNEWICK_WEB}/node_modules/.package-lock.json)

add_custom_command(
  OUTPUT ${TUNEWICK_NPM_STAMP}
  COMMAND ${TUNEWICK_NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${TUNEWICK_WEB}
  DEPENDS ${TUNEWICK_WEB}/package.json ${TUNEWICK_WEB}/package-lock.json
  COMMENT "Installing the page's npm packages"
  VERBATIM)
# The desktop's setup page is built with the same packages.
add_custom_target(tunewick_page_packages DEPENDS ${TUNEWICK_NPM_STAMP})

file(GLOB_RECURSE TUNEWICK_PAGE_INPUTS CONFIGURE_DEPENDS ${TUNEWICK_WEB}/studio/*)
list(FILTER TUNEWICK_PAGE_INPUTS EXCLUDE REGEX "/studio/tests/")
# The example catalogues are served from data/, where the command line's
# built-in examples come from too.
list(APPEND TUNEWICK_PAGE_INPUTS ${PROJECT_SOURCE_DIR}/data/examples.json ${PROJECT_SOURCE_DIR}/data/orv-examples.json
     ${PROJECT_SOURCE_DIR}/data/orv-examples.LICENSE ${TUNEWICK_WEB}/import-graph.mjs)
add_custom_command(
  OUTPUT ${TUNEWICK_PAGE_SOURCE}
  COMMAND ${TUNEWICK_NODE} ${TUNEWICK_WEB}/studio/build.mjs --out ${TUNEWICK_PAGE_DIR} --source ${TUNEWICK_PAGE_SOURCE}
  DEPENDS ${TUNEWICK_PAGE_INPUTS} ${TUNEWICK_NPM_STAMP}
  COMMENT "Building the studio page"
  VERBATIM)
target_sources(tunewick_core PRIVATE ${TUNEWICK_PAGE_SOURCE})
