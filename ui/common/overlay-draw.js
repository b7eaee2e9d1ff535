// Paints the overlay state onto a 2-D canvas context of W × H device pixels.
// Sizes are given for a screen 1080 pixels high and scale with H, so a stroke
// keeps its size relative to the screen on every display.

export const REFERENCE_HEIGHT = 1080;
export const LASER_RADIUS = 14;
export const LASER_MIN_RADIUS = 6;
export const LASER_GLOW_FACTOR = 2.2;
export const LASER_CORE_FACTOR = 0.45;

export function laserRadius(height) {
  return Math.max(LASER_MIN_RADIUS, LASER_RADIUS * (height / REFERENCE_HEIGHT));
}

export function paintOverlay(ctx, W, H, { strokes, laser }) {
  const s = H / REFERENCE_HEIGHT;
  ctx.clearRect(0, 0, W, H);
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';

  for (const stroke of strokes) {
    const pts = stroke.points;
    if (pts.length === 0) continue;
    const lineWidth = Math.max(1, stroke.width * s);
    ctx.strokeStyle = stroke.color;
    ctx.fillStyle = stroke.color;
    ctx.lineWidth = lineWidth;
    ctx.beginPath();
    ctx.moveTo(pts[0].x * W, pts[0].y * H);
    for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i].x * W, pts[i].y * H);
    if (pts.length === 1) {
      // A lone point has no segment to stroke: make it a dot.
      ctx.arc(pts[0].x * W, pts[0].y * H, Math.max(1, (stroke.width * s) / 2), 0, Math.PI * 2);
      ctx.fill();
    }
    ctx.stroke();
  }

  if (laser) {
    const x = laser.x * W;
    const y = laser.y * H;
    const r = laserRadius(H);
    const glow = ctx.createRadialGradient(x, y, 0, x, y, LASER_GLOW_FACTOR * r);
    glow.addColorStop(0, laser.color);
    glow.addColorStop(0.35, `${laser.color}99`);
    glow.addColorStop(1, `${laser.color}00`);
    ctx.fillStyle = glow;
    ctx.beginPath();
    ctx.arc(x, y, LASER_GLOW_FACTOR * r, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = laser.color;
    ctx.beginPath();
    ctx.arc(x, y, LASER_CORE_FACTOR * r, 0, Math.PI * 2);
    ctx.fill();
  }
}
