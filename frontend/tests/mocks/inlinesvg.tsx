// Icons load their SVG over the network in Grafana; in tests an empty placeholder stands in.
import React from 'react';

export default function SVG({ src }: { src?: string }) {
  return <svg data-testid={src} />;
}
