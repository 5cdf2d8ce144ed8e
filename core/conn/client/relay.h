// Shared between the client's relay-server work and its punching (internal).
#pragma once

#include "core/conn/client/internal.h"

constexpr int CLIENT_SERVER_IDLE = 0;
constexpr int CLIENT_SERVER_LOOKING = 1;
constexpr int CLIENT_SERVER_FOUND = 2;

// Punches the host endpoints a found server listed, when the next punch is due.
void client_punch_work(tesk_client *c, int index, uint64_t now);
// A host key offered by a server or the host is acceptable.
bool client_code_matches(const tesk_client *c, const uint8_t key[32]);
// PUNCH or PUNCH_REPLY from any sender; always 0.
int client_on_punch(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now);
