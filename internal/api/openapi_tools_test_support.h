// The two npm tools the API description is checked with, at the versions the lock of
// internal/api/testdata/lint pins (scripts/deps installs it with npm ci): the validator
// against the official OpenAPI 3.1 schemas, and the linter with its recommended rules
// (run with its telemetry off, so nothing leaves the machine).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

// The directory of the linters' lock and of the linter's rules.
inline std::string LintDir() { return testutil::SourceDir() + "/internal/api/testdata/lint"; }

// The path of `bin` among the installed tools, or "" (with why).
inline std::string LintTool(const std::string& bin, std::string* why) {
  if (!HaveNode(why)) return "";
  const std::string cli = LintDir() + "/node_modules/" + bin;
  if (std::filesystem::exists(cli)) return cli;
  *why = "the API document's linters are not installed in " + LintDir() + " (scripts/deps runs npm ci there)";
  return "";
}

// The validator of OpenAPI documents (checks against the official 3.1 schemas).
inline std::string OpenAPIValidator(std::string* why) {
  return LintTool("@seriousme/openapi-schema-validator/bin/validate-api-cli.js", why);
}

// The linter (its `redocly` command).
inline std::string RedoclyCLI(std::string* why) { return LintTool(".bin/redocly", why); }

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

// The linter's verdict under the project's rules (testdata/lint/redocly.yaml: the
// recommended rules with every warning an error): true when it finds nothing but what
// testdata/lint/.redocly.lint-ignore.yaml lists, each place with why. The document is
// linted as "openapi.json" beside copies of both files, the name the ignore file uses.
inline bool LintsStrictly(const std::string& cli, const std::string& doc, std::string* output) {
  static int serial = 0;
  const std::string dir =
      ::testing::TempDir() + "/redocly-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  std::filesystem::create_directories(dir);
  for (const char* f : {"redocly.yaml", ".redocly.lint-ignore.yaml"})
    std::filesystem::copy_file(LintDir() + "/" + f, dir + "/" + f, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(dir + "/openapi.json") << doc;
  *output = testutil::CommandOutput("cd '" + dir + "' && REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true '" +
                                    cli + "' lint openapi.json --config redocly.yaml --format=stylish "
                                    "--max-problems=1000 2>&1; printf '\\n%s' $?");
  std::filesystem::remove_all(dir);
  const size_t nl = output->rfind('\n');
  const std::string code = output->substr(nl + 1);
  output->resize(nl);
  return code == "0";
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
