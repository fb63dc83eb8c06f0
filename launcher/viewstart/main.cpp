// viewstart: starts the viewer from a study disc, from a per-user copy of
// its files when the launcher runs from a disc (launcher/ViewerLauncher.h).
// It reads no arguments and no settings, and never waits for the viewer.
#include "launcher/ViewerLauncher.h"

int main() { return Launcher::launchViewer(Launcher::GatherLaunchFacts()); }
