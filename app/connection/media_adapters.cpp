// The seam adapters between the network client, the input handler and the media objects.
#include "app/connection/media_adapters.h"

// Initialises the pipeline on the window stored by set_window. With no window it fails without
// touching the pipeline, and either way the outcome is kept in ready_.
bool VideoFrameSink::init(int codec) {
  QWindow *w = window_.load();
  if (!w) return false;
  ready_ = pipeline_->init(w, codec);
  return ready_;
}

bool VideoFrameSink::submit_frame(const uint8_t *data, size_t size, bool key, bool present) {
  return pipeline_->submit_frame(data, size, key, present);
}

void VideoFrameSink::redraw() { pipeline_->redraw(); }
bool VideoFrameSink::present_pending() const { return pipeline_->present_pending(); }
void VideoFrameSink::present_deferred() { pipeline_->present_deferred(); }

VideoTiming VideoFrameSink::take_timing() { return pipeline_->take_timing(); }

double VideoFrameSink::decode_ms() const { return pipeline_->stats().decode_ms; }
int VideoFrameSink::stream_width() const { return pipeline_->stream_width(); }
int VideoFrameSink::stream_height() const { return pipeline_->stream_height(); }
void VideoFrameSink::set_overlay_text(const std::u16string &text) { pipeline_->set_overlay_text(text); }

// Clears ready_ along with the pipeline, so the sink no longer counts as ready until init succeeds
// again.
void VideoFrameSink::shutdown() {
  pipeline_->shutdown();
  ready_ = false;
}

// Copies the pipeline's content rectangle, with width and height taken from the rectangle,
// together with the stream's size, so the input handler can map window points onto stream pixels.
ContentGeometry PipelineContentView::content_geometry() const {
  VideoRect r = pipeline_->content_rect();
  ContentGeometry g;
  g.left = r.left;
  g.top = r.top;
  g.width = r.width();
  g.height = r.height();
  g.stream_width = pipeline_->stream_width();
  g.stream_height = pipeline_->stream_height();
  return g;
}
