// The figure tiles that the server card on the map and the server list's detail panel share.
import { NONE, latencyColor, loadColor } from '../rules';

export function LoadTile({ pct }: { pct: number }) {
  return (
    <div class="tile">
      <span class="label">Load</span>
      <span class="mono value" style={{ color: loadColor(pct) }}>
        {pct}%
      </span>
    </div>
  );
}

// `lat` is undefined until the server has been measured.
export function LatencyTile({ lat }: { lat: number | undefined }) {
  return (
    <div class="tile">
      <span class="label">Latency</span>
      {lat === undefined ? (
        <span class="mono value" style={{ color: NONE }}>
          --
        </span>
      ) : (
        <span class="mono value" style={{ color: latencyColor(lat) }}>
          {lat}ms
        </span>
      )}
    </div>
  );
}
