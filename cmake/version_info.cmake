# Writes the header with the version and the source revision (`git describe --always --dirty`,
# empty when the sources are no git checkout or git is missing). Run at every build; the header
# is rewritten only when its text changes, so an unchanged revision rebuilds nothing.
# Variables: SOURCE_DIR, OUTPUT, VERSION.
set(revision "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty
    OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(revision "")
  endif()
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT
  "#define CB_VERSION \"${VERSION}\"\n#define CB_REVISION \"${revision}\"\n" @ONLY)
