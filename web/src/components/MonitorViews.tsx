import type { NetworkMonitor } from '../monitor';
import { CHART_H, CHART_W, latencyChart, qualityLine } from '../rules';
import './MonitorViews.css';

export function StatusLine({ monitor }: { monitor: NetworkMonitor }) {
  const { color, label } = qualityLine(monitor.networkQuality.value);
  return (
    <div class="status-line" data-testid="status-line">
      <span class="dot" style={{ background: color, boxShadow: `0 0 8px ${color}` }} />
      <span style={{ color }}>{label}</span>
    </div>
  );
}

export function LatencyChart({ monitor }: { monitor: NetworkMonitor }) {
  const g = latencyChart(monitor.latencyHistory.value);
  return (
    <div class="latency-chart" data-testid="latency-chart">
      <div class="chart-head">
        <span class="label">Network Latency</span>
        <span class="mono value">{monitor.latencyMs.value}</span>
      </div>
      <svg viewBox={`0 0 ${CHART_W} ${CHART_H}`} width="100%" height={CHART_H} preserveAspectRatio="none" aria-hidden="true">
        <defs>
          <linearGradient id="latency-fill" x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stop-color="var(--accent)" stop-opacity="0.35" />
            <stop offset="1" stop-color="var(--accent)" stop-opacity="0" />
          </linearGradient>
        </defs>
        {[20, 40, 60].map((y) => (
          <line key={y} x1="0" x2={CHART_W} y1={y} y2={y} class="guide" />
        ))}
        <path d={g.area} fill="url(#latency-fill)" />
        <path d={g.line} fill="none" stroke="var(--accent)" stroke-width="1.5" vector-effect="non-scaling-stroke" />
      </svg>
      <div class="chart-foot mono">
        <span>Min <b>{g.min}ms</b></span>
        <span>Avg <b>{g.avg}ms</b></span>
        <span>Max <b>{g.max}ms</b></span>
      </div>
    </div>
  );
}

export function Speeds({ monitor }: { monitor: NetworkMonitor }) {
  return (
    <div class="speeds" data-testid="speeds">
      <div class="speed">
        <span class="label">↓ DOWN</span>
        <span class="mono value">{monitor.downSpeed.value}</span>
      </div>
      <div class="speed">
        <span class="label">↑ UP</span>
        <span class="mono value">{monitor.upSpeed.value}</span>
      </div>
    </div>
  );
}
