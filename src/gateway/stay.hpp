#pragma once
// The connection period and the stay-connected prompt of a verification Session: the
// Session methods live in stay.cpp; the pure rules are declared here.
#include "gateway/mfa.hpp"
