#include "log/log.h"

namespace tavrin::log {

void setupLogger(std::string_view name, bool devMode) {
  auto file = CreateLogFile(name);
  std::vector<std::shared_ptr<Writer>> outputs{file};
  if (devMode) outputs.push_back(StdoutWriter());
  StandardLogger().SetOutputs(std::move(outputs));
  StandardLogger().WithField("file", file->Filename()).Warn("log file created");
}

}  // namespace tavrin::log
