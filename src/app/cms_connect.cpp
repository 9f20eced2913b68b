#include "app/cms_connect.hpp"

#include "app/studio_app.hpp"

namespace vl::app {

void open_cms_connect(CmsConnectState& state)
{
    state.password.clear();
    state.message.reset();
    state.connecting = false;
    state.result_receiver.reset();
    state.open = true;
}

void close_cms_connect(CmsConnectState& state)
{
    state.open = false;
    state.connecting = false;
    state.result_receiver.reset();
}

void handle_cms_connect_result(StudioApp&) {}

} // namespace vl::app
