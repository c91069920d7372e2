// Control requests of the scenario player.
#pragma once

#include <httplib.h>

#include "scenario.h"

namespace sim {

// POST /scenario {"scenario":{..}} starts one, GET /scenario reports on it, POST /scenario/stop stops it.
void InstallScenarioControl(httplib::Server& server, ScenarioPlayer& player);

}  // namespace sim
