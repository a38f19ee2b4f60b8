// The display: the renderer's frames on their way to a terminal that may stop
// taking output. While the terminal has not taken the last frame, no newer
// frame is made; once it takes output again, the next frame is the difference
// between the model and what the terminal really received, never a backlog.
#pragma once

#include "console/screen.h"
#include "platform/output.h"
#include "platform/renderer.h"

namespace torvanel {

class Display final : public Outlet {
public:
    Display(Renderer::Options options, int fd, OutputChannel::WriteCall write = nullptr)
        : renderer_(options), channel_(fd, 0, write) {}

    Renderer& renderer() { return renderer_; }
    OutputChannel& channel() { return channel_; }
    int fd() const { return channel_.fd(); }
    // Bytes wait for the terminal: poll it for writing.
    bool pending() const { return channel_.pending(); }
    // Whether the terminal is polled while the program waits: not while it is
    // given back (stopped, in the background) or gone.
    void setLive(bool live) { live_ = live; }
    int waitingFd() const override { return live_ ? channel_.waitingFd() : -1; }
    void takeSome() override { channel_.writeSome(); }

    // Brings the terminal up to the model, as far as it takes output now.
    void show(const Screen& screen) {
        if (channel_.pending()) channel_.writeSome();
        if (channel_.pending()) return;
        channel_.offer(renderer_.frame(screen));
    }

    // The bytes that hand the terminal back, behind whatever still waits.
    void finish(const Screen& screen) { channel_.offer(renderer_.finish(screen)); }

private:
    Renderer renderer_;
    OutputChannel channel_;
    bool live_ = true;
};

}  // namespace torvanel
