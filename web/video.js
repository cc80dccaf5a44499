// The picture as video: the host's video track shown in a <video> laid over
// the canvas once its first frame is decoded. The canvas stays underneath,
// sized the same, so that input maps the same way whichever is shown.
export class VideoView {
  constructor(video, { onFirstFrame, onSize } = {}) {
    this.video = video;
    this.onFirstFrame = onFirstFrame;
    this.onSize = onSize;
    this.generation = 0;
    this.reset();
    video.addEventListener('resize', () => {
      if (this.active) this.onSize?.(video.videoWidth, video.videoHeight);
    });
  }

  reset() {
    this.generation += 1;
    this.active = false;
    this.decoded = 0;
    this.video.hidden = true;
    this.video.srcObject = null;
  }

  // Draws the picture shown now into the canvas, at its own size.
  snapshot(canvas) {
    if (!(this.width > 0)) return;
    canvas.width = this.width;
    canvas.height = this.height;
    canvas.getContext('2d', { alpha: false }).drawImage(this.video, 0, 0);
  }

  get width() { return this.video.videoWidth; }
  get height() { return this.video.videoHeight; }

  attach(track) {
    const generation = this.generation;
    this.video.srcObject = new MediaStream([track]);
    this.video.play().catch(() => {});
    const counted = (_now, meta) => {
      if (generation !== this.generation) return;
      this.decoded = meta?.presentedFrames ?? this.decoded + 1;
      if (!this.active && this.video.videoWidth > 0) {
        this.active = true;
        this.video.hidden = false;
        this.onFirstFrame?.();
      }
      this.video.requestVideoFrameCallback(counted);
    };
    this.video.requestVideoFrameCallback(counted);
  }
}
