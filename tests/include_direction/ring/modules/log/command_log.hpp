#pragma once
#include "modules/robot/robot.hpp"
