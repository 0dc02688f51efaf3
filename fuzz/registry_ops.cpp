// Fuzz target: a program of registry, handle, block and group operations,
// handlers' answers, throws, nested operations and destructors drawn from
// the input, run against the library and against the reference model in
// step; the first difference aborts with the program printed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry_model.h"
#include "registry_program.h"
#include "registry_real.h"
#include "registry_snapshot.h"

namespace qvfs_fuzz {
namespace {

[[noreturn]] void report(const Program& p, const std::vector<std::string>& log, const std::string& what) {
  std::fprintf(stderr, "registry_ops: the library and the model differ\n%s", describe(p).c_str());
  for (const std::string& line : log) std::fprintf(stderr, "%s\n", line.c_str());
  std::fprintf(stderr, "%s", what.c_str());
  std::abort();
}

void check(const Program& p, std::vector<std::string>& log, const std::string& name,
           const std::string& real_trace, const std::string& model_trace, const Snapshot& real,
           const Snapshot& model) {
  log.push_back(name + ": " + real_trace + "| " + describe(real));
  std::string what;
  if (!trace_matches(real_trace, model_trace)) what += "trace " + real_trace + "\nmodel " + model_trace + "\n";
  what += differences(real, model);
  if (!what.empty()) report(p, log, "model " + describe(model) + "\n" + what);
}

}  // namespace
}  // namespace qvfs_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfs_fuzz;
  const Program p = decode(data, size);
  // To read a program that hangs before it can be reported.
  static const bool print_first = std::getenv("QVFS_FUZZ_PRINT") != nullptr;
  if (print_first) std::fprintf(stderr, "%s", describe(p).c_str());
  RealWorld real(p);
  ModelWorld model(p);
  std::vector<std::string> log;
  const auto fits = [](const std::string& rt, const Snapshot& rs) {
    return [&rt, &rs](const std::string& mt, const Snapshot& ms) {
      return trace_matches(rt, mt) && differences(rs, ms).empty();
    };
  };
  for (std::size_t i = 0; i < p.steps.size(); ++i) {
    const std::string rt = real.step(p.steps[i]);
    const Snapshot rs = real.snapshot();
    const std::string mt = model.step(p.steps[i], rt, fits(rt, rs));
    check(p, log, "step " + std::to_string(i), rt, mt, rs, model.snapshot());
  }
  const std::string rt = real.finish();
  const Snapshot rs = real.snapshot();
  const std::string mt = model.finish(rt, fits(rt, rs));
  check(p, log, "end", rt, mt, rs, model.snapshot());
  return 0;
}
