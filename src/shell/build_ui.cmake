# Build step run by the shell's build (cmake -P): builds the web interface when it can and
# stages the files to embed in STAGE_DIR: the interface's dist/ folder, or, when the
# interface cannot be built, the fallback page with a warning.
#   -DUI_DIR=... -DNPM=... (may be empty) -DFALLBACK_DIR=... -DSTAGE_DIR=... -DSTAMP=...
set(dist "${UI_DIR}/dist")
set(built FALSE)

if(NPM AND EXISTS "${UI_DIR}/package.json")
  if(NOT EXISTS "${UI_DIR}/node_modules")
    message(STATUS "Installing the interface's packages (npm ci)")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                    WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE ci_result)
    if(NOT ci_result EQUAL 0)
      message(WARNING "npm ci failed in ${UI_DIR} (${ci_result})")
    endif()
  endif()
  if(EXISTS "${UI_DIR}/node_modules")
    message(STATUS "Building the interface (npm run build)")
    execute_process(COMMAND "${NPM}" run build
                    WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE build_result)
    if(build_result EQUAL 0 AND EXISTS "${dist}/index.html")
      set(built TRUE)
    else()
      message(WARNING "npm run build failed in ${UI_DIR} (${build_result})")
    endif()
  endif()
elseif(EXISTS "${dist}/index.html")
  # No npm here: take what an earlier interface build left.
  set(built TRUE)
endif()

file(REMOVE_RECURSE "${STAGE_DIR}")
if(built)
  file(COPY "${dist}/" DESTINATION "${STAGE_DIR}")
else()
  message(WARNING "The interface could not be built: the program embeds a placeholder page "
                  "instead. Install Node.js and npm, then run `npm ci && npm run build` in ui/.")
  file(COPY "${FALLBACK_DIR}/" DESTINATION "${STAGE_DIR}")
endif()
file(TOUCH "${STAMP}")
