// The connection library's one public header: wire formats, identities,
// sealed sessions, pairing, transport and the connection objects.
#pragma once

#include "tesk/base.h"
#include "tesk/protocol.h"
#include "tesk/keys.h"
#include "tesk/endpoint.h"
#include "tesk/rendezvous.h"
#include "tesk/relay_config.h"
#include "tesk/lists.h"
#include "tesk/fec.h"
#include "tesk/video_transport.h"
#include "tesk/clipboard.h"
#include "tesk/netsock.h"
#include "tesk/conn.h"
#include "tesk/conn_client.h"
#include "tesk/conn_host.h"
#include "tesk/conn_pairing.h"
#include "tesk/conn_host_relay.h"
