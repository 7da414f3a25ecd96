// The two npm tools the API description is checked with, installed once under the
// build tree at pinned versions: the validator against the official OpenAPI 3.1
// schemas, and the linter with its recommended rules (run with its telemetry off, so
// nothing leaves the machine).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/testutil/testutil.h"

namespace lantix::api::testing {

inline bool HaveNode(std::string* why) {
  if (testutil::CommandOutput("command -v node >/dev/null && command -v npm >/dev/null && printf yes") == "yes")
    return true;
  *why = "node and npm are needed for the OpenAPI tools (scripts/deps installs them)";
  return false;
}

// Installs `package@version` into its own directory under the build tree (once, under
// a lock shared by parallel tests) and answers the path of `bin` inside it, or "".
inline std::string NPMTool(const std::string& dir_name, const std::string& package, const std::string& bin,
                           std::string* why) {
  if (!HaveNode(why)) return "";
  const std::string dir = std::string(LANTIX_API_NPM_DIR) + "/" + dir_name;
  const std::string cli = dir + "/node_modules/" + bin;
  testutil::CommandOutput("mkdir -p '" + dir + "' && cd '" + dir + "' && flock .lock sh -c 'test -f \"" + cli +
                          "\" || npm install --prefix . --no-audit --no-fund --loglevel=error " + package +
                          " >install.log 2>&1'");
  if (testutil::CommandOutput("test -f '" + cli + "' && printf yes") != "yes") {
    *why = "npm could not install " + package + " (see " + dir + "/install.log)";
    return "";
  }
  return cli;
}

// The validator of OpenAPI documents (checks against the official 3.1 schemas).
inline std::string OpenAPIValidator(std::string* why) {
  return NPMTool("openapi-validator", "@seriousme/openapi-schema-validator@2.11.0",
                 "@seriousme/openapi-schema-validator/bin/validate-api-cli.js", why);
}

// The linter (its `redocly` command).
inline std::string RedoclyCLI(std::string* why) {
  return NPMTool("redocly", "@redocly/cli@2.77.0", ".bin/redocly", why);
}

// Writes `doc` to a file of its own and runs `command` with the file's path after it;
// *output gets what it printed (both streams). True when it exited 0.
inline bool RunOnDocument(const std::string& command, const std::string& doc, std::string* output) {
  static int serial = 0;
  const std::string file =
      ::testing::TempDir() + "/openapi-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".json";
  std::ofstream(file) << doc;
  *output = testutil::CommandOutput(command + " '" + file + "' 2>&1; printf '\\n%s' $?");
  std::remove(file.c_str());
  const size_t nl = output->rfind('\n');
  const std::string code = output->substr(nl + 1);
  output->resize(nl);
  return code == "0";
}

// The linter's verdict with the recommended rules: true when it finds no error.
inline bool LintsClean(const std::string& cli, const std::string& doc, std::string* output) {
  return RunOnDocument("REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true '" + cli +
                           "' lint --extends=recommended --format=stylish",
                       doc, output);
}

inline bool ValidatesAs31(const std::string& cli, const std::string& doc, std::string* output) {
  return RunOnDocument("node '" + cli + "'", doc, output);
}

// What the linters let through, over the whole document (testdata/openapi_check.py):
// every $ref resolves, every default and example fits its own schema. "" when
// python3 with jsonschema is not there, else the command.
inline std::string DocumentChecker(std::string* why) {
  if (testutil::CommandOutput("/usr/bin/python3 -c 'import jsonschema; print(1)' 2>/dev/null") != "1\n") {
    *why = "python3-jsonschema is not installed (scripts/deps installs it)";
    return "";
  }
  return "/usr/bin/python3 '" + testutil::SourceDir() + "/internal/api/testdata/openapi_check.py'";
}

inline bool DocumentHolds(const std::string& checker, const std::string& doc, std::string* output) {
  return RunOnDocument(checker, doc, output);
}

}  // namespace lantix::api::testing
