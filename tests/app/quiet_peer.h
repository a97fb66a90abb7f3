#pragma once
// The observer of a peer session that a test runs on a thread of its own.

#include "exchange_session.h"

// The peer side: nothing to show.
class QuietUi : public ExchangeObserver {};
