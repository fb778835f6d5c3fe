// RunExtractor: the stages in order over one working state owned by the worker thread.
#include "install/run_extractor.h"

#include "install/decision.h"
#include "install/extraction.h"
#include "install/extractor_state.h"
#include "install/properties.h"

void RunExtractor(const std::string& executablePath, const std::vector<std::string>& appArgs,
                  bool prepareOnly) {
  // Never destroyed: the process ends by exit() from inside the stages, while threads that are
  // never joined (the tail's FileReader) may still run.
  static ExtractorState& state = *new ExtractorState;
  state.executablePath = executablePath;
  state.appArgs = appArgs;
  state.prepareOnly = prepareOnly;
  ReadWrapperProperties(state);
  EnterInstallSection(state);
  std::optional<std::string> latestGU;
  const InstallDecision decision = DiscoverAndDecide(state, latestGU);
  if (decision.outcome == InstallOutcome::kRun) RunInstalled(state, *latestGU);
  ExtractAndRun(state, latestGU.has_value());
}
