#pragma once
#include "modules/log/models/command_log.hpp"
