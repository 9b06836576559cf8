#include "platform/channel.h"

namespace pelmar::platform {

ChannelReply::ChannelReply(Sink sink) : state_(std::make_shared<State>(State{std::move(sink)})) {}

void ChannelReply::operator()(ReplyValue value) const {
  if (!state_ || state_->answered) return;
  state_->answered = true;
  // Release the sink once used: it may hold the connection or test state it reports to.
  Sink sink = std::move(state_->sink);
  state_->sink = nullptr;
  if (sink) sink(std::move(value));
}

bool ChannelReply::answered() const {
  return state_ && state_->answered;
}

}  // namespace pelmar::platform
