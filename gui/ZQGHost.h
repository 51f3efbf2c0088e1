// ZQGHost: what the main window's views may ask of the window that holds them. The main frame
// implements it and hands it to the control panel, which hands it on to the message tree; the
// extended trace window gets it too. No view holds a pointer to its parent window: what a view needs
// from the frame (the front-end settings, the redo of the menu enabling) or from the panel (link
// state, scenario activity, the device id of a send) it asks here, and the frame answers or passes
// the question on.
//
// Threads: window thread only, like the windows themselves.
#pragma once

#include "ZQGRules.h"

class ViewHost {
  public:
    // The front-end settings (read only: the menu commands change them).
    virtual const GuiSettings& Settings() const = 0;
    // Link state of the last poll (LINK_NONE without a simulation).
    virtual int LinkState() const = 0;
    // True while a scenario is running, paused or ending.
    virtual bool ScenarioBusy() const = 0;
    // Refreshes the device-id list, applies the chosen id and returns it (0 when none is chosen): the
    // device id a send from the tree goes to.
    virtual int SendDevice() = 0;
    // A simulation has started: the trace-file pause is cleared and the response suppression applied.
    virtual void SimulationStarted() = 0;
    // The run, link or scenario state has changed: the menu enabling is redone.
    virtual void StateChanged() = 0;
    // The extended trace window opened or closed, or changed its selection bits.
    virtual void ExTraceChanged(bool open, int mode) = 0;

  protected:
    ~ViewHost() = default;
};
