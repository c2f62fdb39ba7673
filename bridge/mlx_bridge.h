// The one bridge object of the process: owns the loaded model container and the folder it
// came from, and answers checked requests with event lines.
#pragma once

#include <memory>

#include "bridge/event_writer.h"
#include "bridge/request.h"

namespace corlith::bridge {

class MLXBridge {
 public:
  MLXBridge();
  ~MLXBridge();
  // Runs one checked request: loads or reuses the model, generates, writes the event lines.
  // Throws RequestError or any other error, which the line loop reports.
  void handle(const CheckedRequest& request, EventWriter& writer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corlith::bridge
