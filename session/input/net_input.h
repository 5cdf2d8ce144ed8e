// The screen's network client as the input handler's sink.
#pragma once

#include "session/input/input_sink.h"
#include "session/net/net_client.h"

class NetClientInput : public InputSink {
 public:
  // client outlives this object.
  explicit NetClientInput(NetClient *client) : client_(client) {}
  void send_event(const tesk_input_event &event) override { client_->send_event(event); }
  void send_mouse_abs(uint16_t x, uint16_t y) override { client_->send_mouse_abs(x, y); }
  uint8_t host_os() const override { return client_->host_os(); }

 private:
  NetClient *client_;
};
