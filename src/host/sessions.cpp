// placeholder: replaced by the controller sessions work
#include "host/sessions.h"
#include "host/input.h"
namespace farlook::host {
Sessions::Sessions(Registry& registry, platform::Desktop& desktop, PeerConnectionFactory factory)
    : registry_(registry), desktop_(desktop), factory_(std::move(factory)) {}
void Sessions::controllerJoined(const SignalMsg&, const std::vector<std::string>&, const SendSignal&) {}
void Sessions::answer(const SignalMsg&) {}
void Sessions::ice(const SignalMsg&) {}
void Sessions::controllerLeft(const SignalMsg&) {}
void Sessions::input(const InputEvent& event) { injectInput(event, desktop_); }
}  // namespace farlook::host
