// Draws every image the editor embeds and writes them as PNG files.
//
//   tovan_artwork_generator <output folder>
//
// The pictures are pure functions of this code (no fonts, no randomness), so
// running the program again reproduces the committed files bit for bit on the
// same JUCE version. Sizes and frame layouts are fixed by the controls that
// cut the images up; see the constants below.
#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <cstdio>
#include <functional>

namespace
{
using juce::Colour;
using juce::ColourGradient;
using juce::Graphics;
using juce::Image;
using juce::Path;
using juce::PathStrokeType;
using juce::Point;

// The palette: graphite panels with a single violet accent.
const Colour accent (0xff8f7cff);
const Colour accentBright (0xffd2c9ff);
const Colour accentDeep (0xff5943a5);
const Colour panelTop (0xff20232a);
const Colour panelBottom (0xff121418);
const Colour recess (0xff0c0d10);
const Colour edgeLight (0xff363a44);
const Colour edgeDark (0xff07080a);

Colour shadow (float alpha) { return Colour (0xff000000).withAlpha (alpha); }

// Dials: two film strips of 128 frames. Knob frames are square (88 x 88) and
// are drawn 6 pixels below the arc frames (88 x 76), so both share the centre
// (44, 44) of the dial when the knob sits at (44, 38) of its own frame.
constexpr int dialFrames = 128;
constexpr int dialWidth = 88;
constexpr int arcFrameHeight = 76;
constexpr float knobOffsetY = 6.0f;
constexpr float dialCentreX = 44.0f;
constexpr float dialCentreY = 44.0f;

// The same sweep as a JUCE rotary slider's default: 216 degrees clockwise from
// lower left, measured clockwise from twelve o'clock.
constexpr float sweepStart = juce::MathConstants<float>::pi * 1.2f;
constexpr float sweepEnd = juce::MathConstants<float>::pi * 2.8f;

// Settings page geometry, in page pixels: the background is stretched from
// 1000 x 600 into 568 x 450, of which the top 420 rows are visible.
constexpr float pageWidth = 568.0f;
constexpr float pageHeight = 450.0f;
constexpr float visiblePageHeight = 420.0f;

struct DialPlace { float x, y; };
const DialPlace dialPlaces[] = { { 32, 216 }, { 448, 216 }, { 80, 56 }, { 401, 56 } };

const juce::Rectangle<float> stereoControlBounds (157, 216, 254, 100);

float frameAngle (int frame)
{
    return sweepStart + (sweepEnd - sweepStart) * (float) frame / (float) (dialFrames - 1);
}

Point<float> onCircle (Point<float> centre, float radius, float angle)
{
    return centre.getPointOnCircumference (radius, angle);
}

Path arcPath (Point<float> centre, float radius, float from, float to)
{
    Path p;
    p.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, from, to, true);
    return p;
}

Path circle (Point<float> centre, float radius)
{
    Path p;
    p.addEllipse (centre.x - radius, centre.y - radius, radius * 2.0f, radius * 2.0f);
    return p;
}

ColourGradient vertical (Colour top, Colour bottom, float y0, float y1)
{
    return ColourGradient (top, 0.0f, y0, bottom, 0.0f, y1, false);
}

ColourGradient radial (Point<float> centre, float radius, Colour inner, Colour outer)
{
    return ColourGradient (inner, centre, outer, centre.translated (radius, 0.0f), true);
}

//==============================================================================
// A separable box blur run three times approximates a Gaussian; used for the
// soft light around lit parts. Works on premultiplied ARGB in place.
void boxBlurPass (Image& image, int radius, bool horizontal)
{
    const Image::BitmapData data (image, Image::BitmapData::readWrite);
    const int lines = horizontal ? data.height : data.width;
    const int length = horizontal ? data.width : data.height;
    std::vector<juce::PixelARGB> line ((size_t) length);

    for (int l = 0; l < lines; ++l)
    {
        auto pixelAt = [&] (int i) -> juce::PixelARGB* {
            return (juce::PixelARGB*) (horizontal ? data.getPixelPointer (i, l) : data.getPixelPointer (l, i));
        };

        for (int i = 0; i < length; ++i)
            line[(size_t) i] = *pixelAt (i);

        const int window = radius * 2 + 1;
        for (int i = 0; i < length; ++i)
        {
            int sum[4] = {};
            for (int k = i - radius; k <= i + radius; ++k)
            {
                if (k < 0 || k >= length)
                    continue;
                const auto& px = line[(size_t) k];
                sum[0] += px.getAlpha(); sum[1] += px.getRed(); sum[2] += px.getGreen(); sum[3] += px.getBlue();
            }
            pixelAt (i)->setARGB ((juce::uint8) (sum[0] / window), (juce::uint8) (sum[1] / window),
                                  (juce::uint8) (sum[2] / window), (juce::uint8) (sum[3] / window));
        }
    }
}

void blur (Image& image, int radius)
{
    for (int pass = 0; pass < 3; ++pass)
    {
        boxBlurPass (image, radius, true);
        boxBlurPass (image, radius, false);
    }
}

// Draws `paint` into a transparent layer, blurs it and composites it.
void drawBlurred (Graphics& g, int width, int height, int radius, float opacity,
                  const std::function<void (Graphics&)>& paint)
{
    Image layer (Image::ARGB, width, height, true, juce::SoftwareImageType());
    {
        Graphics lg (layer);
        paint (lg);
    }
    blur (layer, radius);
    g.setOpacity (opacity);
    g.drawImageAt (layer, 0, 0);
    g.setOpacity (1.0f);
}

Image newImage (int width, int height, bool alpha = true)
{
    return Image (alpha ? Image::ARGB : Image::RGB, width, height, true, juce::SoftwareImageType());
}

bool writePng (const Image& image, const juce::File& folder, const char* name)
{
    const auto file = folder.getChildFile (name);
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (! out.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, out))
    {
        std::fprintf (stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
        return false;
    }
    std::printf ("%-24s %4d x %-5d %s\n", name, image.getWidth(), image.getHeight(),
                 image.hasAlphaChannel() ? "RGBA" : "RGB");
    return true;
}

//==============================================================================
// Page background. Drawn in page coordinates and scaled into the image, so
// that the stretch onto the page undoes the scale and circles stay round.
void paintDialWell (Graphics& g, Point<float> centre)
{
    g.setGradientFill (radial (centre.translated (0, 4), 46.0f, shadow (0.45f), shadow (0.0f)));
    g.fillPath (circle (centre.translated (0, 3), 46.0f));
    g.setGradientFill (vertical (recess, Colour (0xff16181d), centre.y - 41, centre.y + 41));
    g.fillPath (circle (centre, 41.0f));
    g.setGradientFill (vertical (edgeDark, edgeLight, centre.y - 41, centre.y + 41));
    g.strokePath (circle (centre, 41.0f), PathStrokeType (1.2f));
}

void paintEngravedLine (Graphics& g, float y, float x0, float x1)
{
    ColourGradient dark (edgeDark.withAlpha (0.0f), x0, y, edgeDark.withAlpha (0.0f), x1, y, false);
    dark.addColour (0.15, edgeDark);
    dark.addColour (0.85, edgeDark);
    g.setGradientFill (dark);
    g.fillRect (x0, y, x1 - x0, 1.0f);
    ColourGradient light (edgeLight.withAlpha (0.0f), x0, y, edgeLight.withAlpha (0.0f), x1, y, false);
    light.addColour (0.15, edgeLight);
    light.addColour (0.85, edgeLight);
    g.setGradientFill (light);
    g.fillRect (x0, y + 1.0f, x1 - x0, 1.0f);
}

void paintPageBackground (Graphics& g)
{
    g.setGradientFill (vertical (panelTop, panelBottom, 0, visiblePageHeight));
    g.fillRect (0.0f, 0.0f, pageWidth, pageHeight);

    // A pool of light behind the bypass button, the page's focal point.
    const Point<float> hero (284.0f, 99.0f);
    g.setGradientFill (radial (hero, 190.0f, Colour (0x22a69cff), Colour (0x00a69cff)));
    g.fillRect (0.0f, 0.0f, pageWidth, pageHeight);

    for (const auto& d : dialPlaces)
        paintDialWell (g, { d.x + dialCentreX, d.y + dialCentreY });

    // Bezel around the stereo-width control, which paints the inside itself.
    const auto bezel = stereoControlBounds.expanded (5.0f);
    g.setColour (recess);
    g.fillRoundedRectangle (bezel, 7.0f);
    g.setGradientFill (vertical (edgeDark, edgeLight, bezel.getY(), bezel.getBottom()));
    g.drawRoundedRectangle (bezel.reduced (0.5f), 7.0f, 1.2f);

    // The lower strip with the profile menus and buttons sits a step darker.
    g.setGradientFill (vertical (Colour (0xff111317), Colour (0xff0c0d10), 328, visiblePageHeight));
    g.fillRect (0.0f, 328.0f, pageWidth, pageHeight - 328.0f);
    paintEngravedLine (g, 327.0f, 0.0f, pageWidth);

    // Vignette: the corners fall off so the controls carry the eye.
    ColourGradient vignette (Colour (0x00000000), pageWidth * 0.5f, visiblePageHeight * 0.45f,
                             Colour (0x66000000), 0.0f, -40.0f, true);
    g.setGradientFill (vignette);
    g.fillRect (0.0f, 0.0f, pageWidth, pageHeight);
}

Image pageBackground()
{
    auto image = newImage (1000, 600);
    Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (1000.0f / pageWidth, 600.0f / pageHeight));
    paintPageBackground (g);
    return image;
}

//==============================================================================
// Bypass button and glow: 640 x 481, shown scaled into a 242 x 264 button, so
// the pictures sit in the middle with transparent surroundings.
const Point<float> buttonCentre (320.0f, 240.5f);
constexpr float bezelRadius = 158.0f;
constexpr float ringRadius = 141.0f;
constexpr float faceRadius = 127.0f;

Path powerSymbol()
{
    Path p;
    const float r = 50.0f;
    p.addCentredArc (buttonCentre.x, buttonCentre.y + 6.0f, r, r, 0.0f,
                     juce::degreesToRadians (38.0f), juce::degreesToRadians (322.0f), true);
    p.startNewSubPath (buttonCentre.x, buttonCentre.y - 62.0f);
    p.lineTo (buttonCentre.x, buttonCentre.y - 6.0f);
    return p;
}

void paintButtonBody (Graphics& g, bool pressed)
{
    const float w = 640.0f, h = 481.0f;
    g.setGradientFill (radial (buttonCentre.translated (0, 14), bezelRadius + 34, shadow (0.7f), shadow (0.0f)));
    g.fillPath (circle (buttonCentre.translated (0, 14), bezelRadius + 34));

    g.setGradientFill (vertical (Colour (0xff4d525e), Colour (0xff14161a), buttonCentre.y - bezelRadius, buttonCentre.y + bezelRadius));
    g.fillPath (circle (buttonCentre, bezelRadius));
    g.setGradientFill (vertical (Colour (0xff6a707d), Colour (0xff0a0b0d), buttonCentre.y - bezelRadius, buttonCentre.y + bezelRadius));
    g.strokePath (circle (buttonCentre, bezelRadius - 1.5f), PathStrokeType (3.0f));

    g.setColour (edgeDark);
    g.strokePath (circle (buttonCentre, ringRadius), PathStrokeType (14.0f));

    if (! pressed)
    {
        drawBlurred (g, (int) w, (int) h, 6, 1.0f, [] (Graphics& lg) {
            lg.setColour (accent);
            lg.strokePath (circle (buttonCentre, ringRadius), PathStrokeType (10.0f));
        });
        g.setColour (accentBright.withAlpha (0.9f));
        g.strokePath (circle (buttonCentre, ringRadius), PathStrokeType (3.5f));
    }
    else
    {
        g.setColour (Colour (0xff1d2026));
        g.strokePath (circle (buttonCentre, ringRadius), PathStrokeType (3.5f));
    }

    // The face: convex when up, lit from above; dished and darker when pressed.
    const float top = buttonCentre.y - faceRadius, bottom = buttonCentre.y + faceRadius;
    g.setGradientFill (pressed ? vertical (Colour (0xff15171b), Colour (0xff262a31), top, bottom)
                               : vertical (Colour (0xff343842), Colour (0xff1a1c21), top, bottom));
    g.fillPath (circle (buttonCentre, faceRadius));
    g.setGradientFill (vertical (pressed ? edgeDark : Colour (0xff5d626d), pressed ? Colour (0xff3a3f49) : edgeDark, top, bottom));
    g.strokePath (circle (buttonCentre, faceRadius - 1.0f), PathStrokeType (2.5f));
    if (! pressed)
    {
        g.setGradientFill (radial (buttonCentre.translated (0, -60), 110.0f, Colour (0x1cffffff), Colour (0x00ffffff)));
        g.fillPath (circle (buttonCentre, faceRadius - 3.0f));
    }

    const auto symbol = powerSymbol();
    const PathStrokeType symbolStroke (14.0f, PathStrokeType::curved, PathStrokeType::rounded);
    if (! pressed)
    {
        drawBlurred (g, (int) w, (int) h, 8, 0.9f, [&] (Graphics& lg) {
            lg.setColour (accent);
            lg.strokePath (symbol, PathStrokeType (22.0f, PathStrokeType::curved, PathStrokeType::rounded));
        });
        g.setColour (accentBright);
    }
    else
    {
        g.setColour (Colour (0xff4a4f5a));
    }
    g.strokePath (symbol, symbolStroke);
}

Image bypassButton (bool pressed)
{
    auto image = newImage (640, 481);
    Graphics g (image);
    paintButtonBody (g, pressed);
    return image;
}

// The glow is a ring of light around the button; the page fades it in with
// gain reduction, so it must fall to nothing before the image's edges.
Image glow()
{
    auto image = newImage (640, 481);
    Graphics g (image);
    ColourGradient light (accent.withAlpha (0.0f), buttonCentre, accent.withAlpha (0.0f),
                          buttonCentre.translated (236.0f, 0.0f), true);
    light.addColour (0.55, accent.withAlpha (0.0f));
    light.addColour (0.66, accent.withAlpha (0.95f));
    light.addColour (0.72, accentBright.withAlpha (0.85f));
    light.addColour (0.84, accent.withAlpha (0.35f));
    g.setGradientFill (light);
    g.fillRect (0, 0, 640, 481);
    return image;
}

//==============================================================================
// Knob film strip: the knob with its pointer, one frame per 1/127 of the sweep.
void paintKnob (Graphics& g, float angle)
{
    const Point<float> c (dialCentreX, dialCentreY - knobOffsetY);
    const float skirt = 26.0f, cap = 20.5f;

    g.setGradientFill (radial (c.translated (0, 4), skirt + 6, shadow (0.6f), shadow (0.0f)));
    g.fillPath (circle (c.translated (0, 4), skirt + 6));

    g.setGradientFill (vertical (Colour (0xff454a55), Colour (0xff16181c), c.y - skirt, c.y + skirt));
    g.fillPath (circle (c, skirt));

    // Grip ridges turn with the knob; the light on them does not.
    for (int i = 0; i < 40; ++i)
    {
        const float a = angle + juce::MathConstants<float>::twoPi * (float) i / 40.0f;
        const float brightness = 0.5f + 0.5f * std::cos (a);
        g.setColour (Colour (0xff000000).interpolatedWith (Colour (0xff8a909c), brightness * 0.55f).withAlpha (0.55f));
        g.drawLine (juce::Line<float> (onCircle (c, cap + 1.5f, a), onCircle (c, skirt - 1.0f, a)), 1.0f);
    }

    g.setGradientFill (vertical (Colour (0xff747a87), Colour (0xff0b0c0e), c.y - skirt, c.y + skirt));
    g.strokePath (circle (c, skirt - 0.5f), PathStrokeType (1.0f));

    g.setGradientFill (vertical (Colour (0xff30343d), Colour (0xff1d2026), c.y - cap, c.y + cap));
    g.fillPath (circle (c, cap));
    g.setGradientFill (vertical (Colour (0xff5b606b), Colour (0xff0e0f12), c.y - cap, c.y + cap));
    g.strokePath (circle (c, cap - 0.5f), PathStrokeType (1.0f));
    g.setGradientFill (radial (c.translated (0, -9), 18.0f, Colour (0x16ffffff), Colour (0x00ffffff)));
    g.fillPath (circle (c, cap - 1.0f));

    const juce::Line<float> pointer (onCircle (c, 7.0f, angle), onCircle (c, cap - 3.0f, angle));
    Path pointerPath;
    pointerPath.startNewSubPath (pointer.getStart());
    pointerPath.lineTo (pointer.getEnd());
    g.setColour (accent.withAlpha (0.35f));
    g.strokePath (pointerPath, PathStrokeType (5.0f, PathStrokeType::curved, PathStrokeType::rounded));
    g.setColour (Colour (0xfff4f3fa));
    g.strokePath (pointerPath, PathStrokeType (2.6f, PathStrokeType::curved, PathStrokeType::rounded));
}

// Arc film strip: the dark track of the whole sweep and the lit value arc.
void paintArc (Graphics& g, int frame)
{
    const Point<float> c (dialCentreX, dialCentreY);
    const float radius = 34.0f;

    g.setColour (edgeDark);
    g.strokePath (arcPath (c, radius, sweepStart, sweepEnd),
                  PathStrokeType (5.0f, PathStrokeType::curved, PathStrokeType::rounded));
    g.setColour (Colour (0xff1c1f25));
    g.strokePath (arcPath (c, radius, sweepStart, sweepEnd),
                  PathStrokeType (2.0f, PathStrokeType::curved, PathStrokeType::rounded));

    if (frame == 0)
        return;

    const float angle = frameAngle (frame);
    const auto value = arcPath (c, radius, sweepStart, angle);
    drawBlurred (g, dialWidth, arcFrameHeight, 2, 0.8f, [&] (Graphics& lg) {
        lg.setColour (accent);
        lg.strokePath (value, PathStrokeType (6.0f, PathStrokeType::curved, PathStrokeType::rounded));
    });
    g.setGradientFill (ColourGradient (accentDeep, 8.0f, 70.0f, accentBright, 80.0f, 70.0f, false));
    g.strokePath (value, PathStrokeType (3.0f, PathStrokeType::curved, PathStrokeType::rounded));
    g.setColour (Colour (0xfff4f3fa));
    g.fillPath (circle (onCircle (c, radius, angle), 1.6f));
}

Image filmStrip (int frameHeight, const std::function<void (Graphics&, int)>& paintFrame)
{
    auto strip = newImage (dialWidth, frameHeight * dialFrames);
    for (int frame = 0; frame < dialFrames; ++frame)
    {
        auto cell = newImage (dialWidth, frameHeight);
        {
            Graphics cg (cell);
            paintFrame (cg, frame);
        }
        Graphics g (strip);
        g.drawImageAt (cell, 0, frame * frameHeight);
    }
    return strip;
}

//==============================================================================
// Toggle LEDs: six 26 x 26 sprites, 0 unlit and 1 lit; 2 to 5 stay empty. The
// toggles are 24 pixels high and clip the bottom rows, so the LED is centred
// at (12, 12) rather than in the middle of its sprite. The unlit lens is a
// mid grey that stands out from the dark page by more than 3:1, the lit one
// near white with a violet halo, so the two read apart at a glance.
void paintLed (Graphics& g, Point<float> c, bool lit)
{
    if (lit)
    {
        g.setGradientFill (radial (c, 11.5f, accent.withAlpha (0.7f), accent.withAlpha (0.0f)));
        g.fillPath (circle (c, 11.5f));
    }
    g.setGradientFill (vertical (edgeDark, Colour (0xff5a5f6b), c.y - 7, c.y + 7));
    g.fillPath (circle (c, 7.0f));
    g.setColour (Colour (0xff0b0c0f));
    g.fillPath (circle (c, 6.0f));
    g.setGradientFill (lit ? radial (c.translated (-0.5f, -0.5f), 5.5f, Colour (0xffffffff), Colour (0xffc8bcff))
                           : radial (c.translated (-0.5f, -0.5f), 5.5f, Colour (0xff8e8aa2), Colour (0xff625e74)));
    g.fillPath (circle (c, 5.0f));
    g.setColour (Colour (lit ? 0xc0ffffffu : 0x60ffffffu));
    g.fillPath (circle (c.translated (-1.8f, -1.8f), 1.3f));
}

Image ledStrip()
{
    auto image = newImage (26, 26 * 6);
    Graphics g (image);
    paintLed (g, { 12.0f, 12.0f }, false);
    paintLed (g, { 12.0f, 26.0f + 12.0f }, true);
    return image;
}

//==============================================================================
// Stereo-width control: the track covers the whole 254 x 100 control (drawn
// from 326 x 128, scaled by 100/128); handles travel 77 pixels each way from
// x = 102 and 152 at the centre line y = 50. The control draws itself at
// half opacity while it is disabled, so the enabled track is kept bright
// enough (a lit fan, light marks) for the half to look clearly dimmer over
// the dark bezel.
void paintStereoTrack (Graphics& g)
{
    const float w = stereoControlBounds.getWidth(), h = stereoControlBounds.getHeight();
    const float mid = w * 0.5f, y = h * 0.5f;

    g.setGradientFill (vertical (Colour (0xff30343e), Colour (0xff20232a), 0, h));
    g.fillRect (-2.0f, -2.0f, w + 4.0f, h + 4.0f);

    // The stereo field opens out from the centre towards both edges.
    for (int side = -1; side <= 1; side += 2)
    {
        const float edge = mid + (float) side * (mid - 3.0f);
        Path fan;
        fan.startNewSubPath (mid, y);
        fan.quadraticTo (mid + (float) side * mid * 0.6f, y - 16.0f, edge, y - 36.0f);
        fan.lineTo (edge, y + 36.0f);
        fan.quadraticTo (mid + (float) side * mid * 0.6f, y + 16.0f, mid, y);
        fan.closeSubPath();
        ColourGradient spread (accent.withAlpha (0.15f), mid, y, accent.withAlpha (0.4f), edge, y, false);
        spread.addColour (0.75, accent.withAlpha (0.75f));
        g.setGradientFill (spread);
        g.fillPath (fan);
    }

    g.setColour (edgeDark);
    g.fillRect (25.0f, y - 1.5f, w - 50.0f, 3.0f);
    g.setColour (accentBright.withAlpha (0.8f));
    g.fillRect (25.0f, y + 1.5f, w - 50.0f, 1.0f);

    // Scale marks at the handle centres for the values 0 to 12, longer at 0, 6 and 12.
    for (int v = 0; v <= 12; ++v)
    {
        const float offset = (float) (int) ((double) v / 12.0 * 77.0);
        const float len = (v % 6 == 0) ? 7.0f : 4.0f;
        g.setColour (v % 6 == 0 ? Colour (0xffc4c8d2) : Colour (0xff8a909c));
        for (float x : { mid - 25.0f - offset, mid + 25.0f + offset })
        {
            g.fillRect (x - 0.5f, 8.0f, 1.0f, len);
            g.fillRect (x - 0.5f, h - 8.0f - len, 1.0f, len);
        }
    }

    g.setColour (Colour (0xffc4c8d2));
    g.fillRect (mid - 0.5f, 4.0f, 1.0f, h - 8.0f);

    g.setColour (edgeDark);
    g.drawRect (0.0f, 0.0f, w, h, 1.0f);
}

Image stereoTrack()
{
    auto image = newImage (326, 128, false);
    Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (326.0f / stereoControlBounds.getWidth(),
                                                  128.0f / stereoControlBounds.getHeight()));
    paintStereoTrack (g);
    return image;
}

// A translucent glass disc; its alpha is capped at one half so the track and
// the other handle show through.
Image stereoHandle()
{
    auto image = newImage (67, 67);
    {
        Graphics g (image);
        const Point<float> c (33.5f, 33.5f);
        g.setGradientFill (radial (c, 32.0f, accentBright.withAlpha (0.10f), accent.withAlpha (0.45f)));
        g.fillPath (circle (c, 32.0f));
        g.setColour (accentBright.withAlpha (0.5f));
        g.strokePath (circle (c, 31.0f), PathStrokeType (2.0f));
        g.setGradientFill (vertical (Colour (0x30ffffff), Colour (0x00ffffff), 3.0f, 33.0f));
        g.fillPath (circle (c.translated (0, -8), 20.0f));
        g.setColour (Colour (0x80ffffff));
        g.fillPath (circle (c, 3.5f));
    }

    const Image::BitmapData data (image, Image::BitmapData::readWrite);
    for (int y = 0; y < data.height; ++y)
        for (int x = 0; x < data.width; ++x)
        {
            auto* px = (juce::PixelARGB*) data.getPixelPointer (x, y);
            if (px->getAlpha() > 127)
                px->multiplyAlpha (127.0f / (float) px->getAlpha());
        }
    return image;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    bool ok = writePng (pageBackground(), folder, "page_background.png");
    ok = writePng (glow(), folder, "glow.png") && ok;
    ok = writePng (bypassButton (false), folder, "bypass_off.png") && ok;
    ok = writePng (bypassButton (true), folder, "bypass_on.png") && ok;
    ok = writePng (filmStrip (dialWidth, [] (Graphics& g, int f) { paintKnob (g, frameAngle (f)); }), folder, "knob_strip.png") && ok;
    ok = writePng (filmStrip (arcFrameHeight, paintArc), folder, "arc_strip.png") && ok;
    ok = writePng (ledStrip(), folder, "toggle_leds.png") && ok;
    ok = writePng (stereoTrack(), folder, "stereo_track.png") && ok;
    ok = writePng (stereoHandle(), folder, "stereo_handle.png") && ok;
    return ok ? 0 : 1;
}
