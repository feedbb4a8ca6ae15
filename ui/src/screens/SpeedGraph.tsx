import { useMemo } from 'react';
import { formatSpeed } from '../format';
import { useAppStore } from '../store';
import { linePath, scaleTop } from '../speedWindow';
import './SpeedGraph.css';
import { useT } from '../i18n';

/** The drawing's own units; the box stretches it to the card's width. */
const W = 300;
const H = 60;

/**
 * Download and upload over the last minute, from the samples the statistics poll adds.
 * Nothing here runs on a timer: the graph is drawn again only when a poll brings a sample,
 * and the poll stops while the window is hidden.
 */
export function SpeedGraph() {
  const speed = useAppStore((s) => s.speed);
  const tr = useT();
  const drawn = useMemo(() => {
    const top = scaleTop(speed.samples);
    return {
      top,
      down: linePath(speed.samples, (s) => s.down, top, W, H),
      up: linePath(speed.samples, (s) => s.up, top, W, H),
    };
  }, [speed]);
  const latest = speed.samples[speed.samples.length - 1];
  const summary = latest
    ? tr('graph.summary', { down: formatSpeed(latest.down), up: formatSpeed(latest.up) })
    : tr('graph.empty');

  return (
    <figure className="speed-graph">
      <figcaption className="speed-graph-head">
        <span className="speed-graph-key down">{tr('stats.download')}</span>
        <span className="speed-graph-key up">{tr('stats.upload')}</span>
        <span className="speed-graph-top">{formatSpeed(drawn.top)}</span>
      </figcaption>
      <svg
        className="speed-graph-plot"
        viewBox={`0 0 ${W} ${H}`}
        preserveAspectRatio="none"
        role="img"
        aria-label={summary}
      >
        <line className="speed-graph-grid" x1="0" y1={H / 2} x2={W} y2={H / 2} />
        {drawn.down && <path className="speed-graph-line down" d={drawn.down} />}
        {drawn.up && <path className="speed-graph-line up" d={drawn.up} />}
      </svg>
      <div className="speed-graph-axis" aria-hidden="true">
        <span>{tr('graph.minuteAgo')}</span>
        <span>{tr('graph.now')}</span>
      </div>
    </figure>
  );
}

export default SpeedGraph;
