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
};

}  // namespace kor
