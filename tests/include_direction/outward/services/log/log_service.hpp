#pragma once
#include "modules/log/services/command_log_service.hpp"
