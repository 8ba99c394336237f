#pragma once

class QQuickView;

namespace kelvo {
class BinaryMessenger;
class Clock;
}  // namespace kelvo

namespace kelvo::app {

class KelvoAppState;

// What the native side hands to App when it starts it.
struct AppEnvironment {
    BinaryMessenger* messenger = nullptr;  // App's end of the native channels
    Clock* clock = nullptr;                // null: the system clock
};

// The entry of App: registers the interface font and its licence, creates the root state (owned
// by the view) and loads the root view into the engine view. Returns the root state.
KelvoAppState* startApp(QQuickView& view, const AppEnvironment& environment);

// Loads the root view for an existing root state into the view (the entry does this; tests call
// it with a state built from their own workspace).
void loadRootView(QQuickView& view, KelvoAppState* state);

// The root view's URL inside the engine, for hosts that load it themselves (tests).
const char* rootViewUrl();

}  // namespace kelvo::app
