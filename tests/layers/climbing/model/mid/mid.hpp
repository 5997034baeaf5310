// Goes down: allowed.
#pragma once
#include "utils/low/low.hpp"
