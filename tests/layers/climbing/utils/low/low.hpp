// Climbs: utils may not include delivery.
#pragma once
#include "delivery/web/high.hpp"
