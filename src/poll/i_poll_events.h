// The handler of one poller registration. Called on the poller's worker thread only.
#pragma once

namespace kor {

class i_poll_events {
public:
    virtual ~i_poll_events() = default;

    // The descriptor is readable.
    virtual void in_event() = 0;
    // The descriptor is writable.
    virtual void out_event() = 0;
    // The descriptor reports an error or a hang-up and is neither readable nor writable for
    // what the registration is armed. The system reports these whatever the mask and keeps
    // reporting them while they last, so the handler must clear the condition (take the
    // socket's error) or remove the registration; the poller would otherwise wake for it
    // without end.
    virtual void error_event() = 0;
};

}  // namespace kor
