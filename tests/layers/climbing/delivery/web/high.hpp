// Goes down: allowed.
#pragma once
#include "model/mid/mid.hpp"
