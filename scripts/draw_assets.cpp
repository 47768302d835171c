// Draws the program's pictures in src/ui/assets with QPainter: files-icon.png,
// files-logo.png, and the small marks the style sheet shows (the spin
// boxes' arrows, light and dimmed, and the check box's tick). Run through scripts/draw-assets; the
// pictures are committed, so this runs only when they should change.
#include <cmath>
#include <cstdio>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QString>

namespace {

QLinearGradient brand(QPointF from, QPointF to) {
  QLinearGradient g(from, to);
  g.setColorAt(0, QColor("#773bff"));
  g.setColorAt(0.55, QColor("#386cff"));
  g.setColorAt(1, QColor("#087fd6"));
  return g;
}

// A cloud with two turning arrows inside, in a rounded square, in a box
// of `s` pixels at the painter's origin.
void draw_mark(QPainter& p, double s) {
  p.save();
  QPainterPath tile;
  tile.addRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
  p.fillPath(tile, brand({0, 0}, {s, s}));

  // The cloud: three puffs on a rounded base, joined into one outline.
  auto disc = [s](double x, double y, double r) {
    QPainterPath d;
    d.addEllipse(QPointF(s * x, s * y), s * r, s * r);
    return d;
  };
  QPainterPath base;
  base.addRoundedRect(QRectF(s * 0.17, s * 0.55, s * 0.68, s * 0.19), s * 0.095, s * 0.095);
  const QPainterPath cloud = disc(0.35, 0.56, 0.16)
                                 .united(disc(0.53, 0.45, 0.21))
                                 .united(disc(0.70, 0.58, 0.145))
                                 .united(base);
  p.fillPath(cloud, QColor("#ffffff"));

  // Two arcs chasing each other round the cloud's middle.
  const QPointF c(s * 0.52, s * 0.575);
  const double r = s * 0.1;
  QPen pen(QColor("#386cff"), s * 0.035, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
  for (int half = 0; half < 2; ++half) {
    const double start = 20 + half * 180;  // degrees, counter-clockwise
    const double span = 120;
    p.drawArc(box, static_cast<int>(start * 16), static_cast<int>(span * 16));
    const double end = (start + span) * M_PI / 180;
    const QPointF tip(c.x() + r * std::cos(end), c.y() - r * std::sin(end));
    // The arrowhead points along the arc's direction at its end.
    const QPointF dir(-std::sin(end), -std::cos(end));
    const QPointF side(dir.y(), -dir.x());
    const double h = s * 0.05;
    QPolygonF head;
    head << tip + dir * h << tip - side * h * 0.9 << tip + side * h * 0.9;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#386cff"));
    p.drawPolygon(head);
    p.setPen(pen);
  }
  p.restore();
}

bool save(const QImage& img, const QString& path) {
  if (img.save(path, "PNG")) return true;
  std::fprintf(stderr, "draw_assets: cannot write %s\n", qPrintable(path));
  return false;
}

// A triangle pointing up (or down) in `colour`, 10 x 6 pixels drawn at
// twice that size, so it stays sharp on a high-density screen.
QImage arrow(bool up, const char* colour) {
  QImage img(20, 12, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(2);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath tri;
  if (up) {
    tri.moveTo(0, 6);
    tri.lineTo(5, 0.5);
    tri.lineTo(10, 6);
  } else {
    tri.moveTo(0, 0);
    tri.lineTo(5, 5.5);
    tri.lineTo(10, 0);
  }
  tri.closeSubpath();
  p.fillPath(tri, QColor(colour));
  return img;
}

// A white tick for a checked box, 12 x 12 pixels drawn at twice that size.
QImage tick() {
  QImage img(24, 24, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(2);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor("#ffffff"), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  QPainterPath path;
  path.moveTo(2.5, 6.5);
  path.lineTo(5, 9);
  path.lineTo(9.5, 3.5);
  p.drawPath(path);
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_assets <assets folder>\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);

  QImage icon(256, 256, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  {
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(8, 8);
    draw_mark(p, 240);
  }

  // The mark above the name, light text for the dark windows.
  QImage logo(480, 240, QImage::Format_ARGB32_Premultiplied);
  logo.fill(Qt::transparent);
  {
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.save();
    p.translate((480 - 150) / 2.0, 8);
    draw_mark(p, 150);
    p.restore();
    QFont f("DejaVu Sans");
    f.setPixelSize(44);
    f.setBold(true);
    p.setFont(f);
    const QRectF text_box(0, 168, 480, 64);
    QPainterPath words;
    const QString first = "Quilvane ";
    const QString second = "Files";
    const QFontMetricsF fm(f);
    const double w1 = fm.horizontalAdvance(first);
    const double w2 = fm.horizontalAdvance(second);
    const double x = (480 - w1 - w2) / 2;
    const double base = text_box.top() + fm.ascent();
    p.setPen(QColor("#e8eef7"));
    p.drawText(QPointF(x, base), first);
    QPainterPath files;
    files.addText(QPointF(x + w1, base), f, second);
    p.fillPath(files, brand({x + w1, 0}, {x + w1 + w2, 0}));
  }
  bool ok = save(icon, dir + "/files-icon.png") && save(logo, dir + "/files-logo.png");
  ok = ok && save(arrow(true, "#dfe9f5"), dir + "/arrow-up.png") &&
       save(arrow(false, "#dfe9f5"), dir + "/arrow-down.png") &&
       save(arrow(true, "#4a5f7a"), dir + "/arrow-up-off.png") &&
       save(arrow(false, "#4a5f7a"), dir + "/arrow-down-off.png") &&
       save(tick(), dir + "/tick.png");
  return ok ? 0 : 1;
}
